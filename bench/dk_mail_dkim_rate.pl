#!/usr/bin/perl
# Mail::DKIM's DomainKeys signatures and verifications per second, the peer
# of bench/domainkeys_bench.cpp: nofws, no h= list, the message read from
# its file for every operation, the key record handed over without DNS.
# Usage: dk_mail_dkim_rate.pl KEYFILE PUBLIC-BASE64 MESSAGE SECONDS
# Prints "<signatures/s> <verifications/s>".
use strict;
use warnings;
use Time::HiRes qw(time);
use Mail::DKIM::Signer;
use Mail::DKIM::Verifier;
use Mail::DKIM::DkSignature;
use Mail::DKIM::DNS;
use Net::DNS::RR;

my ( $keyfile, $pub, $msgfile, $seconds ) = @ARGV;
my $record = "k=rsa; p=$pub";
my @strings = unpack( '(A255)*', $record );
{
    no warnings 'redefine';
    *Mail::DKIM::DNS::query = sub {
        my ($name) = @_;
        $@ = 'NOERROR';
        return Net::DNS::RR->new( name => $name, type => 'TXT', txtdata => [@strings] );
    };
}

sub slurp {
    open( my $fh, '<:raw', $msgfile ) or die "open $msgfile: $!";
    local $/;
    my $text = <$fh>;
    close $fh;
    return $text;
}

sub sign {
    my $signer = Mail::DKIM::Signer->new(
        KeyFile => $keyfile,
        Policy  => sub {
            $_[0]->add_signature(
                Mail::DKIM::DkSignature->new(
                    Algorithm => 'rsa-sha1',
                    Method    => 'nofws',
                    Domain    => 'example.com',
                    Selector  => 'sel',
                )
            );
            return;
        },
    );
    my $text = slurp();
    $signer->PRINT($text);
    $signer->CLOSE;
    return $signer->signature->as_string . "\015\012" . $text;
}

my ( $n, $t0 ) = ( 0, time );
my $signed;
while ( time - $t0 < $seconds ) { $signed = sign(); $n++ }
my $signs = $n / ( time - $t0 );

( $n, $t0 ) = ( 0, time );
while ( time - $t0 < $seconds ) {
    my $v = Mail::DKIM::Verifier->new;
    $v->PRINT($signed);
    $v->CLOSE;
    die "not verified: " . $v->result_detail . "\n" unless $v->result eq 'pass';
    $n++;
}
printf "%.1f %.1f\n", $signs, $n / ( time - $t0 );
